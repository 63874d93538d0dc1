#pragma once

#include "tamber/Mutex.h"

#include <optional>
#include <pthread.h>

// Holds a mutex locked for its lifetime; a null mutex is not locked.
class SingletonSupport {
public:
    explicit SingletonSupport(pthread_mutex_t* mutex);
    SingletonSupport(const SingletonSupport&) = delete;
    SingletonSupport& operator=(const SingletonSupport&) = delete;

    static void* return_pointer_void(void* p) { return p; }

private:
    std::optional<Tamber::PthreadLock> lock_;
};
