#include "daemon/SingletonSupport.h"

SingletonSupport::SingletonSupport(pthread_mutex_t* mutex) : mutex_(mutex)
{
    if (mutex_ != nullptr && pthread_mutex_trylock(mutex_) != 0)
        pthread_mutex_lock(mutex_);
}

SingletonSupport::~SingletonSupport()
{
    if (mutex_ != nullptr)
        pthread_mutex_unlock(mutex_);
}
