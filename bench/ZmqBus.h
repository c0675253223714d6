// ZeroMQ as the event bus: one inproc PUB socket per posting thread, one SUB
// socket on a delivering thread that calls the subscribers in turn.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSubscriber.h"
#include "plugin/zovtar_plugin.h"

class ZmqBus {
public:
    // Sockets for up to `posters` posting threads. Call Start before posting.
    ZmqBus(std::vector<PluginEntry> subscribers, int posters);
    // Stops the delivering thread (after what was sent) and closes everything.
    ~ZmqBus();
    ZmqBus(const ZmqBus&) = delete;
    ZmqBus& operator=(const ZmqBus&) = delete;

    // Binds the PUB sockets under inproc://`name`-N, starts the delivering
    // thread and waits until every PUB socket has seen its subscription
    // (a PUB socket drops what it sends before that). False with `error` set.
    bool Start(const std::string& name, std::string* error);

    // [posting thread `poster`, one thread per socket at a time] Sends one
    // message: the event record followed by a copy of the payload (zmq_msg
    // allocation and memcpy on this thread). False when the send failed.
    bool Post(uint32_t poster, const PluginEvent& event);

private:
    void Run(std::vector<std::string> endpoints);
    bool Send(void* socket, const PluginEvent& event);

    const std::vector<PluginEntry> m_subscribers;  // Fixed from construction on.
    void* m_context = nullptr;
    std::vector<void*> m_publishers;  // Socket N: posting thread N only.
    // Set by the delivering thread when a probe of socket N arrived.
    std::atomic<bool> m_probed[BENCH_MAX_POSTERS] = {};
    std::atomic<bool> m_subscribed{false};  // The SUB socket is connected.
    std::string m_error;                    // Written before m_subscribed is set.
    std::thread m_thread;
};
