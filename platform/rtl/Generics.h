// The runtime's FIFO queue. Like the original it has no lock of its own.
#pragma once

#include <deque>
#include <utility>

#include "SysUtils.h"

template <class T>
class TQueue {
public:
    void Enqueue(T Value) { FItems.push_back(std::move(Value)); }
    void Push(T Value) { Enqueue(std::move(Value)); }
    const T& Peek() const
    {
        if (FItems.empty())
            throw EListError(u"Unbalanced stack or queue operation");
        return FItems.front();
    }
    T Dequeue()
    {
        T v = std::move(const_cast<T&>(Peek()));
        FItems.pop_front();
        return v;
    }
    T Pop() { return Dequeue(); }
    int Count() const { return static_cast<int>(FItems.size()); }
    void Clear() { FItems.clear(); }

private:
    std::deque<T> FItems;
};
