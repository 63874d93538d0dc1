#include "tamber/Mutex.h"

#include <cstdio>
#include <cstdlib>
#include <cerrno>

namespace Tamber {

MutexData::~MutexData()
{
    destroy();
}

int MutexData::create(bool recursive, bool priorityInheritance)
{
    if (created_)
        return 0;
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_mutexattr_settype(&attr, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
    if (rc == 0 && priorityInheritance)
        rc = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    if (rc == 0)
        rc = pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
    created_ = (rc == 0);
    return rc;
}

// Locking a mutex that was never set up is a programming error that would otherwise
// guard nothing; stop at once rather than run unprotected.
int MutexData::lock()
{
    if (!created_) {
        std::fputs("Tamber::MutexData::lock on a mutex that was not created\n", stderr);
        std::abort();
    }
    return pthread_mutex_lock(&mutex_);
}

int MutexData::unlock()
{
    if (!created_)
        return EINVAL;
    return pthread_mutex_unlock(&mutex_);
}

int MutexData::destroy()
{
    if (!created_)
        return 0;
    created_ = false;
    return pthread_mutex_destroy(&mutex_);
}

Mutex::Mutex()
{
    data_.create(false, false);
}

Mutex::~Mutex()
{
    data_.destroy();
}

} // namespace Tamber
