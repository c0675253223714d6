// Bodies of the service threads: each runs one loop of the core.
#include "core/ServiceThreads.h"

#include "core/DVRCore.h"

void EventHandlerThread::execute() { m_core->DeliveryLoop(*this); }

void SchedulerThread::execute() { m_core->SchedulerLoop(*this); }
