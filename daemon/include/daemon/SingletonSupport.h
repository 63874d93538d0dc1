#pragma once

#include <pthread.h>

// Holds a mutex locked for its lifetime.
class SingletonSupport {
public:
    explicit SingletonSupport(pthread_mutex_t* mutex);
    ~SingletonSupport();
    SingletonSupport(const SingletonSupport&) = delete;
    SingletonSupport& operator=(const SingletonSupport&) = delete;

    static void* return_pointer_void(void* p) { return p; }

private:
    pthread_mutex_t* mutex_;
};
