// A descriptor that ends a thread's wait in poll() or epoll from any other thread.
#pragma once

// An event counter (eventfd): ring() makes it readable until drain() takes every ring so far.
class TWakeDescriptor
{
public:
    TWakeDescriptor();
    ~TWakeDescriptor();
    TWakeDescriptor(const TWakeDescriptor&) = delete;
    TWakeDescriptor& operator=(const TWakeDescriptor&) = delete;

    // -1 when none could be made (the process is out of descriptors).
    int descriptor() const { return fDescriptor; }
    bool isValid() const { return fDescriptor >= 0; }
    // Any thread; rings do not pile up beyond one readable state.
    void ring();
    void drain();

private:
    int fDescriptor = -1;
};
