// Which thread of the harness the calling thread is, for the records of the posts it makes.
#pragma once

#include <stdint.h>

#include "zovtar/harness.h"

namespace zh {

struct Worker;

// The calling thread's kind (ZH_THREAD_*) and, on a worker, its record;
// ZH_THREAD_OWN and null on threads the harness did not start.
int CurrentThreadKind();
Worker* CurrentWorker();

// Marks the calling thread as `kind` for the scope's life.
class ThreadKindScope {
public:
    explicit ThreadKindScope(int kind, Worker* worker = nullptr);
    ~ThreadKindScope();
    ThreadKindScope(const ThreadKindScope&) = delete;
    ThreadKindScope& operator=(const ThreadKindScope&) = delete;

private:
    int m_kind;
    Worker* m_worker;
};

}  // namespace zh
