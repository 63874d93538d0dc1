/*
 * Fills lock_ from the given mutex; with null, lock_ stays empty.
 */
#include "daemon/SingletonSupport.h"

SingletonSupport::SingletonSupport(pthread_mutex_t* mutex)
{
    if (mutex != nullptr)
        lock_.emplace(*mutex);
}
