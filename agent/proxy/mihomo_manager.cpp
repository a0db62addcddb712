#include "proxy/mihomo_manager.h"

#include "core/files.h"

namespace kv {

struct MihomoManager::Impl {};

namespace {
std::string coreTypeOf(const std::string& core) { return core == "singbox" ? "singbox" : "mihomo"; }
}  // namespace

MihomoManager::MihomoManager(const std::string& core, const std::string& binaryPath, const std::string& workDir,
                             const std::string& controllerAddr, const std::string& secret)
    : CoreType(coreTypeOf(core)),
      BinaryPath(binaryPath),
      WorkDir(workDir),
      ConfigPath(joinPath(workDir, CoreType == "singbox" ? "config.json" : "config.yaml")),
      ControllerAddr(controllerAddr),
      Secret(secret),
      impl_(std::make_unique<Impl>()) {}

MihomoManager::~MihomoManager() = default;

}  // namespace kv

// Scaffolding until the supervisor lands.
namespace kv {
Status MihomoManager::Start() { return fail("core supervisor not built yet"); }
}  // namespace kv
