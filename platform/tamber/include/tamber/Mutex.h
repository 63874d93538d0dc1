#pragma once

#include <pthread.h>

namespace Tamber {

// A pthread mutex with explicit set-up and tear-down.
class MutexData {
public:
    MutexData() = default;
    ~MutexData();
    MutexData(const MutexData&) = delete;
    MutexData& operator=(const MutexData&) = delete;

    // 0 on success, else the pthread error. `recursive` lets the owner lock again;
    // `priorityInheritance` lends the owner the priority of a waiting thread.
    int create(bool recursive, bool priorityInheritance);
    int lock();
    int unlock();
    int destroy();

private:
    pthread_mutex_t mutex_{};
    bool created_ = false;
};

// A plain (non-recursive) mutex, set up on construction and destroyed with the object.
class Mutex {
public:
    Mutex();
    virtual ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() { data_.lock(); }
    void unlock() { data_.unlock(); }
    MutexData& data() { return data_; }

private:
    MutexData data_;
};

namespace detail {

// A Lock holds a mutex object with lock() and unlock(), or a bare pthread mutex.
template <typename M>
void lock(M& mutex)
{
    mutex.lock();
}
template <typename M>
void unlock(M& mutex)
{
    mutex.unlock();
}
inline void lock(pthread_mutex_t& mutex)
{
    pthread_mutex_lock(&mutex);
}
inline void unlock(pthread_mutex_t& mutex)
{
    pthread_mutex_unlock(&mutex);
}

} // namespace detail

// Holds `mutex` from construction until unlock() or the end of the scope. The one
// scoped lock of both daemons, for Tamber mutexes and bare pthread mutexes alike.
template <typename M>
class Lock {
public:
    explicit Lock(M& mutex) : mutex_(&mutex), locked_(true) { detail::lock(*mutex_); }
    ~Lock()
    {
        if (locked_)
            detail::unlock(*mutex_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Lets go early; the destructor then does nothing.
    void unlock()
    {
        if (locked_) {
            detail::unlock(*mutex_);
            locked_ = false;
        }
    }

private:
    M* mutex_;
    bool locked_;
};

using PthreadLock = Lock<pthread_mutex_t>;

} // namespace Tamber
