// The window side of the settings link: finds the endpoint to use and keeps the one link to it.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <functional>

#include "ipc_manager.h"

class TIpcChannel;

// Owner: a user-interface window, on its GUI thread. The link runs on a channel thread of its own; received
// messages are re-emitted there. Stop: the destructor terminates the link and awaits its thread; a window that
// goes before its process calls stopSignals first.
class TInternetIdSettingsClient : public QObject
{
    Q_OBJECT
public:
    explicit TInternetIdSettingsClient(QObject* aParent = nullptr);
    ~TInternetIdSettingsClient() override;

    // The endpoint a window of this user should talk to, chosen by which single-instance markers exist; empty
    // when there is none.
    static QString findHostIpc();
    // Opens the link (once; a link that fails is not retried). A non-empty aIpcName replaces the remembered one.
    // False without a name, and while a link of this client is still up.
    bool connectIpc(QString aIpcName = QString());
    // Nothing more reaches the window after this.
    void stopSignals();
    // Hands each received message whose code is in aCodes to aApply on aContext's thread, as a copy queued to
    // aContext: the link never waits for that thread, and a hand-over still queued when aContext goes is dropped
    // with it.
    void handOverTo(QObject* aContext, const QList<int>& aCodes,
                    const std::function<void(int, const QByteArray&)>& aApply);

    TIpcManager fIpcManager;
    QString fIpcName;

signals:
    void processXmlMsg(TIpcChannel& aChannel, int aMsgCode, QByteArray& aMsgData);

public slots:
    void disconnectChannelHandler(TIpcChannel& aChannel);

private:
    QList<TIpcChannel*> fChannels;
    QMutex fChannelsLock;
};
