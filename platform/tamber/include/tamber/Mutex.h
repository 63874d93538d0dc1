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

// Holds `mutex` from construction until unlock() or the end of the scope.
template <typename M>
class Lock {
public:
    explicit Lock(M& mutex) : mutex_(&mutex), locked_(true) { mutex_->lock(); }
    ~Lock()
    {
        if (locked_)
            mutex_->unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Lets go early; the destructor then does nothing.
    void unlock()
    {
        if (locked_) {
            mutex_->unlock();
            locked_ = false;
        }
    }

private:
    M* mutex_;
    bool locked_;
};

} // namespace Tamber
