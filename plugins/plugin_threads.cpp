// The long-running threads a plugin may ask for. Each start routine gets a
// copy of the entry point only: the record may move while the thread runs.
#include <memory>
#include <system_error>

#include "core/vuzozor.h"
#include "log/log_message.h"
#include "abi/call_blocks.h"

namespace {

void RunWorker(PluginEntryPoint ioctl, std::shared_ptr<PluginCallEnd> end) {
  _IoctlParmsIn in;
  _IoctlParmsOut out;
  FillIoctlBlocks(in, out, VZ_IOCTL_WORKER);
  ioctl(&in, &out);
  end->Signal();
}

void RunReader(PluginEntryPoint read, std::shared_ptr<PluginCallEnd> end) {
  _ReadParmsIn in;
  _ReadParmsOut out;
  FillReadBlocks(in, out);
  read(&in, &out);
  end->Signal();
}

}  // namespace

void vuzozor::ProvideWorkerThread(PLUGININFO& plugin) {
  if (plugin.IOCTL == nullptr) return;
  try {
    auto end = std::make_shared<PluginCallEnd>();
    plugin.workerThread = std::thread(RunWorker, plugin.IOCTL, end);
    plugin.workerEnd = std::move(end);
  } catch (const std::system_error& error) {
    CORE_LOG(VZ_LEVEL_CRITICAL, "plugin %s worker thread not started: %s",
             plugin.fileName.c_str(), error.what());
  }
}

void vuzozor::StartAsyncReader(PLUGININFO& plugin) {
  if (plugin.Read == nullptr) return;
  try {
    auto end = std::make_shared<PluginCallEnd>();
    plugin.readerThread = std::thread(RunReader, plugin.Read, end);
    plugin.readerEnd = std::move(end);
  } catch (const std::system_error& error) {
    CORE_LOG(VZ_LEVEL_CRITICAL, "plugin %s reader thread not started: %s",
             plugin.fileName.c_str(), error.what());
  }
}
