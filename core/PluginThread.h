// Self-deleting worker thread that makes one plugin call.
#pragma once

#include <stdint.h>

#include <memory>

#include "base/pt.h"
#include "core/PluginInfo.h"
#include "plugin/zovtar_plugin.h"

class DVRCore;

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

class PluginThread : public pt::thread {
public:
    // Starts one call of `entry` on a new detached thread with private copies
    // of both envelopes and, for Read, of the payload. Returns the worker, or
    // null when nothing was started (no entry, no memory, no thread, or the
    // plugin's gate closed). `gated`: an event Read worker, which makes no
    // call when the gate closes before its thread runs; start-up workers
    // always make theirs.
    static PluginThread* Launch(DVRCore* core, PluginEntry entry, const RequestEnvelope& request,
                                const ReplyEnvelope& reply, std::shared_ptr<PluginFence> fence,
                                bool gated = false);

protected:
    void execute() override;
    void cleanup() override;

private:
    PluginThread(DVRCore* core, PluginEntry entry, std::shared_ptr<PluginFence> fence, bool gated);
    ReadRequest& Read() { return *reinterpret_cast<ReadRequest*>(m_request.block); }

    DVRCore* m_core;
    PluginEntry m_entry;
    bool m_gated;
    RequestEnvelope m_request{};
    ReplyEnvelope m_reply{};
    void* m_payloadCopy = nullptr;  // Owned; Read workers only.
    std::shared_ptr<PluginFence> m_fence;
};

// Start-up workers of one plugin; each stores its reference in the record.
int StartIoctlWorker(DVRCore* core, _PlugInInfo& plugin);
int StartReadWorker(DVRCore* core, _PlugInInfo& plugin);
// Event Read worker for a request event; the reference is dropped.
PluginThread* StartEventReadWorker(DVRCore* core, const _PlugInInfo& plugin,
                                   const PluginEvent& request);
