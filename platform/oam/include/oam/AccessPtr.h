#pragma once

#include <type_traits>

namespace oam {

// A non-owning handle: the framework hands these out for objects whose life it does not
// manage (components) or that live as long as the process (dispatcher, loopback).
template <class T>
class AccessPtr {
public:
    AccessPtr() = default;
    AccessPtr(T* object) : object_(object) {}
    AccessPtr(T& object) : object_(&object) {}
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    AccessPtr(AccessPtr<U> const& other) : object_(other.get())
    {
    }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

template <class T, class U>
bool operator==(AccessPtr<T> const& a, AccessPtr<U> const& b)
{
    return a.get() == b.get();
}

} // namespace oam
