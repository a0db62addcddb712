// How a failed request is told apart: the transport's failure or the
// server's answer, and the method word of its text.
#include <curl/curl.h>

#include <string>

#include "core/http_client.h"

namespace kv::http {

std::string methodWord(const std::string& method) {
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    w.push_back(c);
  }
  return w;
}

ErrorKind transportKind(int curlCode) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ErrorKind::TLS;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::Resolve;
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return ErrorKind::Network;
    default:
      return ErrorKind::Other;
  }
}

ErrorKind answerKind(long status) {
  return status >= 500 && status <= 599 ? ErrorKind::Unavailable : ErrorKind::Refused;
}

}  // namespace kv::http
