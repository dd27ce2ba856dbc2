// The work process's module: serves the work-process channel of one screen channel.
#pragma once

#include <QObject>
#include <QString>

class THostWorkModule : public QObject
{
    Q_OBJECT
public:
    explicit THostWorkModule(QObject* aParent = nullptr);
    void setIpcId(const QString& aIpcId) { fIpcId = aIpcId; }
    QString ipcId() const { return fIpcId; }
    void init();

private:
    QString fIpcId;
};
