#pragma once

#include <atomic>
#include <string>
#include <typeinfo>
#include <utility>

namespace nubo {

namespace detail {
// The name of `type` as source code spells it (namespaces included).
std::string typeName(const std::type_info& type);
// Logs "<signature>: null pointer" at LOG_CRIT.
void logNullPointer(const std::string& signature);
} // namespace detail

// The shared state of SmartPointer<T>: the object and the number of pointers that hold
// it. The last SmartPointer to let go deletes both.
template <typename T>
class SmartPointerData {
public:
    explicit SmartPointerData(T* object) : object_(object) {}
    ~SmartPointerData() { delete object_; }
    SmartPointerData(const SmartPointerData&) = delete;
    SmartPointerData& operator=(const SmartPointerData&) = delete;

    T* get() const { return object_; }

    // The object; a null one is logged (critical: the caller expected an object) and
    // returned as null, so the caller decides what to do without it.
    T* checked_get() const
    {
        if (object_ == nullptr)
            reportNull();
        return object_;
    }

    // The line names the function as GCC's pretty signature does, whatever compiler
    // built us, so that logs read the same everywhere.
    static void reportNull()
    {
        detail::logNullPointer("T* nubo::SmartPointerData<T>::checked_get() const [with T = " +
                               detail::typeName(typeid(T)) + "]");
    }

    void acquire() { refs_.fetch_add(1, std::memory_order_relaxed); }
    // True when this was the last reference.
    bool release() { return refs_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

private:
    T* object_;
    std::atomic<long> refs_{1};
};

// A reference-counted pointer. Copies share one object; copying and destroying copies is
// safe from several threads at once (the object itself is not made thread-safe).
template <typename T>
class SmartPointer {
public:
    SmartPointer() = default;
    // Takes ownership of `object` (null makes an empty pointer).
    explicit SmartPointer(T* object) : data_(object ? new SmartPointerData<T>(object) : nullptr) {}
    SmartPointer(const SmartPointer& other) : data_(other.data_)
    {
        if (data_)
            data_->acquire();
    }
    SmartPointer(SmartPointer&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
    SmartPointer& operator=(SmartPointer other) noexcept
    {
        std::swap(data_, other.data_);
        return *this;
    }
    ~SmartPointer() { drop(); }

    // Replaces the object (taking ownership); the old one goes when its last holder does.
    void reset(T* object = nullptr) { SmartPointer(object).swap(*this); }
    void swap(SmartPointer& other) noexcept { std::swap(data_, other.data_); }

    T* get() const { return data_ ? data_->get() : nullptr; }
    // As get(), logging when there is no object.
    T* checked_get() const
    {
        if (data_ == nullptr) {
            SmartPointerData<T>::reportNull();
            return nullptr;
        }
        return data_->checked_get();
    }
    // Checked: the log line tells who dereferenced an empty pointer before the fault.
    T* operator->() const { return checked_get(); }
    T& operator*() const { return *checked_get(); }

    bool isNull() const { return get() == nullptr; }
    explicit operator bool() const { return get() != nullptr; }

private:
    void drop()
    {
        if (data_ && data_->release())
            delete data_;
        data_ = nullptr;
    }

    SmartPointerData<T>* data_ = nullptr;
};

} // namespace nubo
