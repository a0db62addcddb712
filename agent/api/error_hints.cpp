/*
 * Turns a failure into a Russian next step for the user, and picks out the technical tail of the
 * error text. sideOf gives the peer's name and its generic check. hintFor chooses by the error's
 * kind first and the peer second, and it consults HintContext only for TLS failures. writeFailure
 * puts the hint and the detail beside the error text in one JSON reply.
 */
#include "api/error_hints.h"

namespace kv::api {

namespace {

// The name of the other side in a sentence, and what to check when it does
// not answer.
struct Side {
  const char* name;
  const char* check;
};

// Pairing, Subscription and Mirror all fall to the default side, the provider's server.
Side sideOf(Peer peer) {
  switch (peer) {
    case Peer::IPCheck:
      return {"Сервис проверки IP", "Проверьте интернет роутера или попробуйте позже."};
    case Peer::Core:
      return {"Ядро VPN", "Подождите немного или выключите и снова включите VPN."};
    default:
      return {"Сервер KELVANOR", "Проверьте интернет роутера или попробуйте позже."};
  }
}

}  // namespace

// Core gets its own sentences for Connect and Timeout, since the name would not fit the wording.
// For Refused, only Pairing, Subscription and Mirror get a hint. Unavailable gives Core no hint.
std::string hintFor(const Error& cause, Peer peer, const HintContext& context) {
  const Side side = sideOf(peer);
  const std::string name = side.name;
  switch (cause.kind) {
    case ErrorKind::Connect:
      if (peer == Peer::Core) return "Ядро VPN не отвечает. " + std::string(side.check);
      return name + " недоступен. " + side.check;
    case ErrorKind::Timeout:
      if (peer == Peer::Core) return "Ядро VPN не ответило вовремя. " + std::string(side.check);
      return name + " не ответил вовремя. " + side.check;
    case ErrorKind::Network:
      return "Связь оборвалась. " + std::string(side.check);
    case ErrorKind::Resolve:
      return "Роутер не нашёл адрес сервера: проверьте интернет и DNS роутера.";
    case ErrorKind::TLS:
      // A missing CA bundle is checked before the clock, since without it no certificate can be
      // verified at all.
      if (context.caMissing) return "На роутере нет корневых сертификатов: установите пакет ca-bundle и повторите.";
      if (context.clockUnset) {
        return "Часы роутера не установлены, поэтому сертификат сервера не проверить. Дождитесь синхронизации "
               "времени (NTP) и повторите.";
      }
      return "Защищённое соединение не прошло проверку. Проверьте дату и время на роутере и набор сертификатов "
             "(ca-bundle).";
    case ErrorKind::Refused:
      switch (peer) {
        case Peer::Pairing:
          return "Запросите новый код в боте.";
        case Peer::Subscription:
          return "Сервер не выдал подписку: проверьте в боте, что она активна, или получите новую ссылку.";
        case Peer::Mirror:
          return "На зеркале нет обновления для этого роутера. Попробуйте позже.";
        default:
          return "";
      }
    case ErrorKind::Unavailable:
      if (peer == Peer::Core) return "";
      return name + " временно не работает. Попробуйте позже.";
    case ErrorKind::CoreMissing:
      return "Программа ядра не установлена: установите пакет mihomo или sing-box и включите VPN снова.";
    default:
      return "";
  }
}

// The detail is given only while the text still ends with it. For a detail "timed out", the text
// "не удалось скачать подписку: timed out" yields "timed out", while a reworded text yields "".
std::string detailOf(const std::string& text, const Error& cause) {
  if (cause.detail.empty() || !text.ends_with(cause.detail)) return "";
  return cause.detail;
}

// The "hint" and "detail" keys are left out when empty.
void writeFailure(Response& res, int status, const std::string& text, const Error& cause, Peer peer,
                  const HintContext& context) {
  Json reply{{"error", text}};
  if (std::string hint = hintFor(cause, peer, context); !hint.empty()) reply["hint"] = std::move(hint);
  if (std::string detail = detailOf(text, cause); !detail.empty()) reply["detail"] = std::move(detail);
  writeJSON(res, status, reply);
}

}  // namespace kv::api
