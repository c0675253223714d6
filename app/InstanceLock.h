// One serving instance per machine: an exclusive kernel lock in a folder only its owner may write.
#pragma once

#include <string>

// Takes, at construction, an exclusive flock(2) on "Zovtar.lock" in the lock
// folder: /run for root; for any other user $XDG_RUNTIME_DIR when it is a
// folder of that user's with mode 0700, else /tmp/Zovtar-<uid>, a folder
// made for the purpose and used only while it is that user's alone. When
// that folder exists but is not (another user's, a link, a file, open to
// others), the state is kRefused: the start must not go on without the lock.
//
// The kernel drops the lock when the last descriptor of the open file goes,
// however the process ends, so a lock file left by a killed run refuses
// nothing. The descriptor survives fork (parent and child share the lock,
// and it lasts as long as either keeps it open) but not exec. The file holds
// the pid of the process that took the lock, for people; nothing reads it.
class InstanceLock {
public:
    enum class State {
        kHeld,           // This process holds the lock.
        kHeldElsewhere,  // Another process holds it.
        kUnavailable,    // No lock could be made (Problem() says why).
        kRefused,        // The lock folder may be another user's (Problem() names it).
    };

    InstanceLock();
    ~InstanceLock();  // Closes the file, which lets go of the lock.
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    State GetState() const { return m_state; }
    // Why the lock is unavailable or refused ("" otherwise).
    const std::string& Problem() const { return m_problem; }
    // The message that refuses a start in the kRefused state.
    std::string RefusalText() const;
    // The lock file ("" when no folder for it could be chosen).
    const std::string& Path() const { return m_path; }

    // Writes the calling process's pid into the lock file, when it holds
    // the lock: the daemon's child names itself once it has taken over.
    void NameHolder() const;

private:
    int OpenFolder();
    int OpenChecked(const std::string& folder, bool mustOwn);
    void Take(int folder);
    void Fail(const std::string& problem);

    // Set by the constructor, never changed after it.
    int m_fd = -1;  // The locked file while held, else -1.
    State m_state = State::kUnavailable;
    std::string m_path;  // The lock file, for messages.
    std::string m_problem;
};
