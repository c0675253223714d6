// Marks of the posts under way on each thread, for the owner of what posts read to wait out.
#pragma once

#include <stdint.h>

// The post entry reads the core's pointer and then calls into the core. The
// core's destructor clears that pointer and must then wait for the posts
// that read it before: each posting thread marks its post under way in a
// record of its own, odd while one is, so that a post costs one exchange on
// a line that no other thread writes. Records are never freed: a thread that
// ends gives its record back for a later one. A thread that has no record
// (none could be made, or the thread is ending) counts its posts in one
// shared counter instead.
class PostMarks {
public:
    struct Mark;

    // [posting thread] Marks a post of this thread as under way for the life
    // of the object. A post made inside another of the same thread (a plugin
    // posting from a call that a post made) is marked already.
    class Scope {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Mark* m_mark;
        uint32_t m_posts = 0;  // The mark's count before this post.
        bool m_nested = false;
    };

    // [any thread] After the pointer that posts read was cleared (with
    // sequentially consistent order): returns once no post that may have
    // read its old value is still under way. Each record is either seen
    // with a post under way, and waited for until that post moves on, or its
    // next post reads the cleared pointer.
    static void WaitOut();
};
