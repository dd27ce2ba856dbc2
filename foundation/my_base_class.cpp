// Root of the record hierarchy.
#include "my_base_class.h"

#include <QDebug>

MyBaseClass::~MyBaseClass() = default;

void MyBaseClass::dummy()
{
    qDebug() << "MyBaseClass::dummy";
}
