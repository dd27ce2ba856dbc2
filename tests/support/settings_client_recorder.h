// Records what a settings-link client re-emits. Header only: the client belongs to the host library.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QPair>

#include "internet_id_settings_client.h"
#include "my_message.h"

namespace qovtest {

// Collects the messages from the client's channel thread; the test reads them from its own.
class SettingsClientRecorder
{
public:
    explicit SettingsClientRecorder(TInternetIdSettingsClient& aClient)
    {
        QObject::connect(&aClient, &TInternetIdSettingsClient::processXmlMsg, &aClient,
                         [this](TIpcChannel&, int aCode, QByteArray& aData) {
                             QMutexLocker lock(&fMutex);
                             fReceived.append(qMakePair(aCode, aData));
                         },
                         Qt::DirectConnection);
    }

    QList<int> codes()
    {
        QMutexLocker lock(&fMutex);
        QList<int> codes;
        for (const auto& entry : qAsConst(fReceived))
            codes.append(entry.first);
        return codes;
    }

    // The message received at aIndex, parsed from its document.
    bool message(int aIndex, TMyMessage& aMsg)
    {
        QMutexLocker lock(&fMutex);
        if (aIndex < 0 || aIndex >= fReceived.size())
            return false;
        aMsg.unSerialize(fReceived.at(aIndex).second);
        return true;
    }

private:
    QMutex fMutex;
    QList<QPair<int, QByteArray>> fReceived;
};

} // namespace qovtest
