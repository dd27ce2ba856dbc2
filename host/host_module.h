// The host service's module: the object the host-service role builds, initialises and keeps.
#pragma once

#include <QObject>

class THostModule : public QObject
{
    Q_OBJECT
public:
    explicit THostModule(QObject* aParent = nullptr);
    void init();
};
