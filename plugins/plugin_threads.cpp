// The long-running threads a plugin may ask for. Each start routine gets a
// copy of the entry point only: the record may move while the thread runs.
#include <system_error>

#include "core/vuzozor.h"
#include "log/log_message.h"
#include "plugins/call_blocks.h"

namespace {

void RunWorker(PluginEntryPoint ioctl) {
  _IoctlParmsIn in;
  _IoctlParmsOut out;
  FillIoctlBlocks(in, out, VZ_IOCTL_WORKER);
  ioctl(&in, &out);
}

void RunReader(PluginEntryPoint read) {
  _ReadParmsIn in;
  _ReadParmsOut out;
  FillReadBlocks(in, out);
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
