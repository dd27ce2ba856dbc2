// Root of the record hierarchy: no data, only the virtual destructor every record is deleted through.
#pragma once

class MyBaseClass
{
public:
    MyBaseClass() = default;
    virtual ~MyBaseClass();
    virtual void dummy();
};
