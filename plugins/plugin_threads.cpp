// The long-running threads a plugin may ask for. Each start routine gets a
// copy of the entry point only: the record may move while the thread runs.
#include <cstring>
#include <system_error>

#include "core/vuzozor.h"
#include "log/log_message.h"

namespace {

void RunWorker(PluginEntryPoint ioctl) {
  _IoctlParmsIn in{};
  in.size = sizeof in;
  in.version = 1;
  in.code = VZ_IOCTL_WORKER;
  in.descriptorSize = 8;
  in.descriptorVersion = 1;
  _IoctlParmsOut out{};
  out.size = sizeof out;
  out.version = 1;
  out.code = VZ_IOCTL_WORKER;
  out.descriptorSize = 8;
  out.descriptorVersion = 1;
  ioctl(&in, &out);
}

void RunReader(PluginEntryPoint read) {
  _ReadParmsIn in;
  std::memset(&in, 0, sizeof in);  // the 64-bit layout has padding
  in.size = sizeof in;
  in.version = 1;
  in.flag = 1;
  _ReadParmsOut out{};
  out.size = sizeof out;
  out.version = 1;
  read(&in, &out);
}

}  // namespace

void vuzozor::ProvideWorkerThread(PLUGININFO& plugin) {
  if (plugin.IOCTL == nullptr) return;
  try {
    plugin.workerThread = std::thread(RunWorker, plugin.IOCTL);
  } catch (const std::system_error& error) {
    CORE_LOG(VZ_LEVEL_CRITICAL, "plugin %s worker thread not started: %s",
             plugin.fileName.c_str(), error.what());
  }
}

void vuzozor::StartAsyncReader(PLUGININFO& plugin) {
  if (plugin.Read == nullptr) return;
  try {
    plugin.readerThread = std::thread(RunReader, plugin.Read);
  } catch (const std::system_error& error) {
    CORE_LOG(VZ_LEVEL_CRITICAL, "plugin %s reader thread not started: %s",
             plugin.fileName.c_str(), error.what());
  }
}
