// ZeroMQ bus: PUB sockets of the posters, the SUB socket's delivering thread.
#include "bench/ZmqBus.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <zmq.h>

#include "bench/BenchDelivery.h"

namespace {

// Codes of the bus's own messages; bench events use BENCH_EVENT_CODE.
const uint32_t kProbeCode = 0xB0B0B001u;  // source: the socket's index
const uint32_t kStopCode = 0xB0B0B002u;

// No message is ever dropped or refused for a full queue: no high-water mark.
void Unlimited(void* socket) {
    // For the two high-water marks 0 means no limit. They affect only later binds and connects, so
    // this must run before either.
    int none = 0;
    zmq_setsockopt(socket, ZMQ_SNDHWM, &none, sizeof none);
    zmq_setsockopt(socket, ZMQ_RCVHWM, &none, sizeof none);
    // With a linger of 0, closing a socket discards what is still unsent, so zmq_ctx_term does not
    // wait for it.
    zmq_setsockopt(socket, ZMQ_LINGER, &none, sizeof none);
}

PluginEvent Control(uint32_t code, uint32_t source) {
    PluginEvent event = ZOVTAR_PLUGIN_EVENT_INIT(source, 0, code);
    return event;
}

}  // namespace

ZmqBus::ZmqBus(std::vector<PluginEntry> subscribers, int posters)
    : m_subscribers(std::move(subscribers)) {
    m_context = zmq_ctx_new();
    // The cap keeps each socket index within m_probed.
    for (int n = 0; n < posters && n < BENCH_MAX_POSTERS; ++n) {
        void* socket = zmq_socket(m_context, ZMQ_PUB);
        Unlimited(socket);
        m_publishers.push_back(socket);
    }
}

ZmqBus::~ZmqBus() {
    if (m_thread.joinable()) {
        // Everything sent before it on socket 0 is delivered first; the bench
        // posts nothing on the other sockets any more.
        Send(m_publishers[0], Control(kStopCode, 0));
        // Joined before the context is torn down, because Run still receives on its own socket
        // from that context.
        m_thread.join();
    }
    for (void* socket : m_publishers) zmq_close(socket);
    zmq_ctx_term(m_context);
}

bool ZmqBus::Start(const std::string& name, std::string* error) {
    std::vector<std::string> endpoints;
    for (size_t n = 0; n < m_publishers.size(); ++n) {
        endpoints.push_back("inproc://" + name + "-" + std::to_string(n));
        if (zmq_bind(m_publishers[n], endpoints.back().c_str()) != 0) {
            *error = "zmq_bind " + endpoints.back() + ": " + zmq_strerror(zmq_errno());
            return false;
        }
    }
    // The thread gets its own copy of the endpoints, all bound by now.
    m_thread = std::thread([this, endpoints] { Run(endpoints); });
    while (!m_subscribed.load(std::memory_order_acquire)) std::this_thread::yield();
    // The acquire load above pairs with the release store in Run, so m_error can be read here
    // without a lock.
    if (!m_error.empty()) {
        *error = m_error;
        // Once joined, the thread is no longer joinable, and the destructor sends no stop message.
        m_thread.join();
        return false;
    }
    // The subscription reaches each PUB socket some time after the connect:
    // probe until every socket has had one of its probes delivered.
    const timespec pause = {0, 1000000};
    // At most 5000 rounds with a 1 ms pause each, so about five seconds or slightly more before
    // giving up.
    for (int tries = 0; tries < 5000; ++tries) {
        bool all = true;
        for (size_t n = 0; n < m_publishers.size(); ++n) {
            if (m_probed[n].load(std::memory_order_acquire)) continue;
            all = false;
            // The probe carries its socket's index in `source`, which tells Run which flag to set.
            // Surplus probes may still be queued when Start returns; Run consumes them without
            // calling a subscriber.
            Send(m_publishers[n], Control(kProbeCode, static_cast<uint32_t>(n)));
        }
        if (all) return true;
        nanosleep(&pause, nullptr);
    }
    *error = "the ZeroMQ subscription never reached the PUB sockets";
    return false;
}

bool ZmqBus::Post(uint32_t poster, const PluginEvent& event) {
    if (poster >= m_publishers.size()) return false;
    return Send(m_publishers[poster], event);
}

bool ZmqBus::Send(void* socket, const PluginEvent& event) {
    // A null payload counts as length 0, whatever payloadLength says.
    const size_t payload = event.payload ? event.payloadLength : 0;
    zmq_msg_t message;
    if (zmq_msg_init_size(&message, sizeof event + payload) != 0) return false;
    char* data = static_cast<char*>(zmq_msg_data(&message));
    // The copied record still holds the poster's payload pointer; Run replaces it before delivery.
    memcpy(data, &event, sizeof event);
    if (payload) memcpy(data + sizeof event, event.payload, payload);
    if (zmq_msg_send(&message, socket, 0) < 0) {
        // A successful send hands the message to ZeroMQ; after a failure it still belongs to this
        // function and must be closed.
        zmq_msg_close(&message);
        return false;
    }
    return true;
}

void ZmqBus::Run(std::vector<std::string> endpoints) {
    // Created, used and closed on this thread, since a ZeroMQ socket must not be shared between
    // threads.
    void* socket = zmq_socket(m_context, ZMQ_SUB);
    Unlimited(socket);
    // A zero-length prefix matches every message.
    zmq_setsockopt(socket, ZMQ_SUBSCRIBE, "", 0);
    for (const std::string& endpoint : endpoints) {
        if (zmq_connect(socket, endpoint.c_str()) != 0) {
            m_error = "zmq_connect " + endpoint + ": " + zmq_strerror(zmq_errno());
            zmq_close(socket);
            // Set on failure too, or Start would wait forever; m_error is written first.
            m_subscribed.store(true, std::memory_order_release);
            return;
        }
    }
    m_subscribed.store(true, std::memory_order_release);
    for (;;) {
        zmq_msg_t message;
        zmq_msg_init(&message);
        int length = zmq_msg_recv(&message, socket, 0);
        if (length < 0) {
            zmq_msg_close(&message);
            if (zmq_errno() == EINTR) continue;
            break;
        }
        const char* data = static_cast<const char*>(zmq_msg_data(&message));
        PluginEvent event;
        // Anything shorter than the record is skipped, which also keeps the payload subtraction
        // below from wrapping around.
        if (static_cast<size_t>(length) < sizeof event) {
            zmq_msg_close(&message);
            continue;
        }
        memcpy(&event, data, sizeof event);
        if (event.code == kStopCode) {
            zmq_msg_close(&message);
            break;
        }
        if (event.code == kProbeCode) {
            if (event.source < BENCH_MAX_POSTERS)
                m_probed[event.source].store(true, std::memory_order_release);
        } else {
            // The rest of the message is payload: a length of sizeof event + 100 gives 100 bytes,
            // and exactly sizeof event gives a null pointer.
            size_t payload = static_cast<size_t>(length) - sizeof event;
            event.payload = payload ? data + sizeof event : nullptr;
            event.payloadLength = static_cast<uint32_t>(payload);
            DeliverTo(m_subscribers, event);
        }
        zmq_msg_close(&message);  // Frees the copy, after the last subscriber.
    }
    // zmq_ctx_term in the destructor blocks until this socket is closed as well.
    zmq_close(socket);
}
