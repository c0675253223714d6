// The core's two service threads: event delivery and the scheduler.
#pragma once

#include "base/pt.h"

class DVRCore;

// Delivers queued events to the plugins until its stop mark is set.
class EventHandlerThread : public pt::thread {
public:
    explicit EventHandlerThread(DVRCore* core) : pt::thread(false), m_core(core) {
        setname("zv-delivery");
    }
    ~EventHandlerThread() override { waitfor(); }

protected:
    void execute() override;
    void cleanup() override {}

private:
    DVRCore* m_core;
};

// Housekeeping: start-up Read workers, settings, clock jumps, heap measurement.
class SchedulerThread : public pt::thread {
public:
    explicit SchedulerThread(DVRCore* core) : pt::thread(false), m_core(core) {
        setname("zv-scheduler");
    }
    ~SchedulerThread() override { waitfor(); }

    // The pause between ticks, cut short by signal().
    bool Pause(int milliseconds) { return relax(milliseconds); }

protected:
    void execute() override;
    void cleanup() override {}

private:
    DVRCore* m_core;
};
