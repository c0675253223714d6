// Worker threads: start-up IOCTL, start-up Read and event Read calls.
#include "core/PluginThread.h"

#include <stdlib.h>
#include <string.h>

#include <wx/log.h>

#include <new>

#include "core/CallWatch.h"

PluginThread::PluginThread(WorkerHost host, PluginEntry entry, std::shared_ptr<PluginFence> fence,
                           bool gated)
    : pt::thread(true, kWorkerStackSize),
      m_host(host),
      m_entry(entry),
      m_gated(gated),
      m_fence(std::move(fence)) {}

PluginThread* PluginThread::Launch(WorkerHost host, PluginEntry entry,
                                   const RequestEnvelope& request, const ReplyEnvelope& reply,
                                   std::shared_ptr<PluginFence> fence, bool gated,
                                   LaunchOutcome* outcome) {
    LaunchOutcome ignored;
    LaunchOutcome& out = outcome ? *outcome : ignored;
    out = {};
    if (!entry) {
        out.failure = LaunchFailure::kNoEntry;
        return nullptr;
    }
    auto* worker = new (std::nothrow) PluginThread(host, entry, std::move(fence), gated);
    if (!worker) {
        out.failure = LaunchFailure::kNoMemory;
        return nullptr;
    }
    worker->m_request = request;
    // Named after its call and its plugin's file, without ".so": "zv-r:recorder"
    // for a Read, "zv-i:recorder" for the start-up IOCTL.
    {
        const char* file = worker->m_fence->LastingName();
        size_t length = strlen(file);
        if (length > 3 && strcmp(file + length - 3, ".so") == 0) length -= 3;
        char stem[16];
        length = length < sizeof stem - 1 ? length : sizeof stem - 1;
        memcpy(stem, file, length);
        stem[length] = '\0';
        worker->setname(request.header.entry == kEntryRead ? "zv-r:" : "zv-i:", stem);
    }
    worker->m_reply = reply;
    // Everything that can fail is done here, where the poster learns of it;
    // the worker itself only binds what it was given and makes its call.
    if (request.header.entry == kEntryRead) {
        ReadRequest& read = worker->Read();
        if (read.payload) {
            // A zero length still gets a block of its own, so the plugin never
            // sees the poster's address.
            worker->m_payloadCopy = malloc(read.payloadLength ? read.payloadLength : 1);
            if (!worker->m_payloadCopy) {
                delete worker;
                out.failure = LaunchFailure::kNoMemory;
                return nullptr;
            }
            memcpy(worker->m_payloadCopy, read.payload, read.payloadLength);
            read.payload = worker->m_payloadCopy;
        }
        if (read.requestId != 0 && !(worker->m_slot = host.replies.Reserve())) {
            free(worker->m_payloadCopy);
            delete worker;
            out.failure = LaunchFailure::kNoMemory;
            return nullptr;
        }
    }
    // Counted in before the thread exists, so the unload pass waits for it;
    // refused once the plugin is closing.
    if (!worker->m_fence->Enter(gated)) {
        host.replies.Release(worker->m_slot);
        free(worker->m_payloadCopy);
        delete worker;
        out.failure = LaunchFailure::kClosing;
        return nullptr;
    }
    if (!worker->start(&out.error)) {
        if (gated) worker->m_fence->Begin();
        worker->m_fence->Leave();
        host.replies.Release(worker->m_slot);
        free(worker->m_payloadCopy);
        delete worker;
        out.failure = LaunchFailure::kNoThread;
        return nullptr;
    }
    return worker;
}

void PluginThread::execute() {
    const auto index = static_cast<PluginEntryIndex>(m_request.header.entry);
    ReplyGate::Bind(m_slot);
    // Under the stall watch for the call: one that does not return is
    // noticed (nothing is cut short), and a forced stop can name it. Taken
    // before the gate, so that nothing waits for a lock between the gate and
    // the call.
    WatchedThread watched(m_host.calls, "worker");
    // The worker counts as starting until here, so the close pass, which
    // waits for starting workers before it calls Close, never sees a Read
    // begin after that. The plugin is being closed: an event Read not yet
    // made is not made.
    if (m_gated && !m_fence->Begin()) return;
    // An exception ends the call like a return; cleanup still runs.
    CallPluginEntry(m_entry, index, m_fence->LastingName(), m_request.block, m_reply.block);
}

void PluginThread::cleanup() {
    if (m_request.header.entry == kEntryRead) {
        m_host.replies.Release(m_slot);
        m_slot = nullptr;
        free(m_payloadCopy);
        m_payloadCopy = nullptr;
    }
    // Last touch of the plugin's business: after this the unload pass may
    // release the library this thread was running in.
    m_fence->Leave();
}

namespace {

void InitEnvelopes(RequestEnvelope& request, ReplyEnvelope& reply, PluginEntryIndex entry) {
    // The callers' envelopes are uninitialised locals, so this must run before any block field is
    // set; a later call would wipe them.
    memset(&request, 0, sizeof request);
    memset(&reply, 0, sizeof reply);
    request.header = {sizeof request, 1, static_cast<uint32_t>(entry)};
    reply.header = {sizeof reply, 1, static_cast<uint32_t>(entry)};
}

// A start-up worker that did not start: its call is not made, and the log
// says so (the starters are the main and the scheduler thread).
void RecordUnstarted(const _PlugInInfo& plugin, const char* call, const LaunchOutcome& outcome) {
    if (outcome.failure == LaunchFailure::kNoThread)
        wxLogError("plugin %s: no %s: its worker thread could not be started (%s)", plugin.fileName,
                   call, wxSysErrorMsgStr(outcome.error));
    else if (outcome.failure == LaunchFailure::kNoMemory)
        wxLogError("plugin %s: no %s: there was no memory for its worker", plugin.fileName, call);
}

void FillRead(RequestEnvelope& request, ReplyEnvelope& reply, uint32_t length, const void* payload,
              uint32_t requestId) {
    InitEnvelopes(request, reply, kEntryRead);
    // Written field by field into the cleared envelope: on a 64-bit host
    // ReadRequest has padding around its pointer, which a copy of an
    // initialised block would fill with whatever the stack held; the worker's
    // blocks are zeros but for their fields. (The target has no padding.)
    const ReadRequest fields = ZOVTAR_READ_REQUEST_INIT(length, payload, requestId);
    auto* read = reinterpret_cast<ReadRequest*>(request.block);
    read->size = fields.size;
    read->version = fields.version;
    read->onWorker = fields.onWorker;
    read->payloadLength = fields.payloadLength;
    read->payload = fields.payload;
    read->requestId = fields.requestId;
    const ReadReply readReply = ZOVTAR_READ_REPLY_INIT;
    memcpy(reply.block, &readReply, sizeof readReply);
}

}  // namespace

int StartIoctlWorker(WorkerHost host, _PlugInInfo& plugin) {
    RequestEnvelope request;
    ReplyEnvelope reply;
    InitEnvelopes(request, reply, kEntryIOCTL);
    const IoctlRequest startup = ZOVTAR_IOCTL_STARTUP_REQUEST_INIT;
    const IoctlReply ioctlReply = ZOVTAR_IOCTL_REPLY_INIT(IOCTL_CODE_STARTUP);
    memcpy(request.block, &startup, sizeof startup);
    memcpy(reply.block, &ioctlReply, sizeof ioctlReply);
    LaunchOutcome outcome;
    plugin.ioctlWorker = PluginThread::Launch(host, plugin.Entry(kEntryIOCTL), request, reply,
                                              plugin.fence, false, &outcome);
    RecordUnstarted(plugin, "start-up IOCTL", outcome);
    return 1;
}

int StartReadWorker(WorkerHost host, _PlugInInfo& plugin) {
    RequestEnvelope request;
    ReplyEnvelope reply;
    FillRead(request, reply, 0, nullptr, 0);
    LaunchOutcome outcome;
    plugin.readWorker = PluginThread::Launch(host, plugin.Entry(kEntryRead), request, reply,
                                             plugin.fence, false, &outcome);
    RecordUnstarted(plugin, "start-up Read", outcome);
    return 1;
}

LaunchOutcome StartEventReadWorker(WorkerHost host, const _PlugInInfo& plugin,
                                   const PluginEvent& event) {
    RequestEnvelope request;
    ReplyEnvelope reply;
    FillRead(request, reply, event.payloadLength, event.payload, event.requestId);
    LaunchOutcome outcome;
    PluginThread::Launch(host, plugin.Entry(kEntryRead), request, reply, plugin.fence, true,
                         &outcome);
    return outcome;
}
