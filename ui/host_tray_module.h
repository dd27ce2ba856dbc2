// The tray process's module: serves the tray link and shows the notification panel.
#pragma once

#include <QObject>
#include <QString>

class THostTrayModule : public QObject
{
    Q_OBJECT
public:
    explicit THostTrayModule(QObject* aParent = nullptr);
    void setIpcKey(const QString& aIpcKey) { fIpcKey = aIpcKey; }
    QString ipcKey() const { return fIpcKey; }
    void init();

private:
    QString fIpcKey;
};
