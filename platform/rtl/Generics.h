// The runtime's FIFO queue. Like the original it has no lock of its own.
#pragma once

#include <deque>

#include "SysUtils.h"

template <class T>
class TQueue {
public:
    void Enqueue(const T& Value) { FItems.push_back(Value); }
    void Push(const T& Value) { Enqueue(Value); }
    T Peek() const
    {
        if (FItems.empty())
            throw EListError(u"Unbalanced stack or queue operation");
        return FItems.front();
    }
    T Dequeue()
    {
        T v = Peek();
        FItems.pop_front();
        return v;
    }
    T Pop() { return Dequeue(); }
    int Count() const { return static_cast<int>(FItems.size()); }
    void Clear() { FItems.clear(); }

private:
    std::deque<T> FItems;
};
