// Self-deleting worker thread that makes one plugin call.
#pragma once

#include <stdint.h>

#include <memory>

#include "base/pt.h"
#include "core/PluginInfo.h"
#include "events/ReplyGate.h"
#include "plugin/zovtar_plugin.h"

class CallWatch;

// What a worker uses of the core: the reply gate, where a Read worker of a
// request takes its slot and gives it back, and the stall watch over its call.
struct WorkerHost {
    ReplyGate& replies;
    CallWatch& calls;
};

// Header of a call envelope: which block follows and which entry takes it.
struct EnvelopeHeader {
    uint32_t size;     // Size of the whole envelope.
    uint32_t version;  // 1
    uint32_t entry;    // PluginEntryIndex of the call.
};

// The largest request block is WriteRequest, the largest reply PluginDescriptor.
struct RequestEnvelope {
    EnvelopeHeader header;
    alignas(void*) unsigned char block[sizeof(WriteRequest)];
};
struct ReplyEnvelope {
    EnvelopeHeader header;
    alignas(void*) unsigned char block[sizeof(PluginDescriptor)];
};

// Stack of every worker thread, in bytes: a worker per request event, and
// thousands of them at once must fit in a 32-bit address space (8 MiB
// stacks, the system's default, give room for a few hundred). The plugin
// header tells plugin authors what of it a Read may use.
constexpr size_t kWorkerStackSize = 256 * 1024;

// Why no worker was started.
enum class LaunchFailure {
    kNone,
    kNoEntry,   // The plugin exports no such entry (the load pass warned of it).
    kNoMemory,  // No memory for the worker, its payload copy or its reply slot.
    kClosing,   // The plugin's gate is closed: it is being closed.
    kNoThread,  // The thread could not be created; `error` says why.
};
struct LaunchOutcome {
    LaunchFailure failure = LaunchFailure::kNone;
    int error = 0;  // errno value of kNoThread.
};

class PluginThread : public pt::thread {
public:
    // Starts one call of `entry` on a new detached thread with private copies
    // of both envelopes and, for Read, of the payload and a reply slot of its
    // own when the request id is not 0. Returns the worker, or null when
    // nothing was started: then *outcome (when given) says why, and nothing
    // of the attempt is left (copy, slot and count are undone). `gated`: an
    // event Read worker, which makes no call when the gate closes before its
    // call; start-up workers always make theirs.
    static PluginThread* Launch(WorkerHost host, PluginEntry entry, const RequestEnvelope& request,
                                const ReplyEnvelope& reply, std::shared_ptr<PluginFence> fence,
                                bool gated = false, LaunchOutcome* outcome = nullptr);

protected:
    void execute() override;
    void cleanup() override;

private:
    PluginThread(WorkerHost host, PluginEntry entry, std::shared_ptr<PluginFence> fence,
                 bool gated);
    ReadRequest& Read() { return *reinterpret_cast<ReadRequest*>(m_request.block); }

    WorkerHost m_host;
    PluginEntry m_entry;
    bool m_gated;
    RequestEnvelope m_request{};
    ReplyEnvelope m_reply{};
    void* m_payloadCopy = nullptr;      // Owned; Read workers only.
    ReplyGate::Slot* m_slot = nullptr;  // Owned; Read workers of a request only.
    std::shared_ptr<PluginFence> m_fence;
};

// Start-up workers of one plugin; each stores its reference in the record.
int StartIoctlWorker(WorkerHost host, _PlugInInfo& plugin);
int StartReadWorker(WorkerHost host, _PlugInInfo& plugin);
// Event Read worker for a request event; the reference is dropped. The
// outcome says why none was started.
LaunchOutcome StartEventReadWorker(WorkerHost host, const _PlugInInfo& plugin,
                                   const PluginEvent& request);
