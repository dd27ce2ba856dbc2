// TfmInternetId: shows the Internet-ID model and passes the user's choices to it.
#include "fm_internet_id.h"
#include "ui_fm_internet_id.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDebug>
#include <QGuiApplication>
#include <QLayout>
#include <QMenu>

#include "fm_server_list.h"

TfmInternetId::TfmInternetId(QWidget* aParent, const QString& aEndpoint)
    : QDialog(aParent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint)
    , fUi(std::make_unique<Ui::TfmInternetId>())
{
    fUi->setupUi(this);
    // Parented to the dialog, so Qt deletes the menu with it. fMenu is only a handle to it.
    fMenu = new QMenu(this);
    fMenu->addAction(fUi->actTurnOn);
    fMenu->addAction(fUi->actTurnOff);
    fMenu->addAction(fUi->actGetNewId);
    fMenu->addAction(fUi->actSelectIdServer);
    fUi->tbAdvanced->setMenu(fMenu);
    // The connection is made before start so that no status reply is missed. The first updateUi
    // shows the placeholders before any reply exists.
    connect(&fModel, &TInternetIdModel::stateChanged, this, &TfmInternetId::updateUi);
    updateUi();
    // start only arms timers, so the constructor returns before the link is opened or any status
    // is asked for.
    fModel.start(aEndpoint);
}

TfmInternetId::~TfmInternetId() = default;

void TfmInternetId::updateUi()
{
    const bool waiting = !fModel.hasStatus();
    const bool hasId = fModel.hasInternetId();
    // Read before the hidden states change, so the end of the method can tell whether the Get New
    // ID button appeared or vanished.
    const bool buttonWasVisible = !fUi->pbGetNewId->isHidden();
    fUi->leId->setText(fModel.internetIdText());
    fUi->lbServer->setText(fModel.serverText());
    fUi->lbStatus->setText(fModel.statusText());
    fUi->actGetNewId->setEnabled(fModel.newIdEnabled());
    fUi->pbGetNewId->setEnabled(fModel.newIdEnabled());
    // There are three cases. While waiting, the ID panels show placeholders. With an ID, the
    // panels show it. With a status but no ID, only the Get New ID button shows.
    fUi->pbGetNewId->setHidden(waiting || hasId);
    fUi->pnIdText->setHidden(!waiting && !hasId);
    fUi->pnCopy->setHidden(!waiting && !hasId);
    fUi->tbAdvanced->setEnabled(hasId);
    fUi->actTurnOn->setEnabled(fModel.turnOnEnabled());
    fUi->actTurnOff->setEnabled(fModel.turnOffEnabled());
    // Resizing only when the button's visibility flipped, or while still waiting, stops the window
    // from resizing on every poll reply.
    if (buttonWasVisible != !fUi->pbGetNewId->isHidden() || waiting) {
        // The labels sit in panels of their own: their new sizes reach this window's layout only through the
        // layout requests that the panels have posted.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        adjustSize();
    }
}

void TfmInternetId::on_actTurnOn_triggered()
{
    fModel.turnOn();
}

void TfmInternetId::on_actTurnOff_triggered()
{
    fModel.turnOff();
}

void TfmInternetId::on_actGetNewId_triggered()
{
    fModel.getNewId();
}

void TfmInternetId::on_pbGetNewId_clicked()
{
    // The button and the menu action both go through getNewId, which sends nothing again until the
    // next status reply.
    fModel.getNewId();
}

void TfmInternetId::on_actSelectIdServer_triggered()
{
    // The list is given the settings from the last status reply and is parented to this window, so
    // Qt deletes it with the window.
    auto* list = new TfmServerList(fModel.hostSettings(), this);
    connect(list, &TfmServerList::onCloseForm, this, [this](TfmServerList& aList) {
        // The model decides what to do with the result: it sends the settings only after OK with a
        // change.
        fModel.serverListClosed(aList.modalResult(), aList.isModified(), aList.settings());
    });
    list->showModal();
}

void TfmInternetId::on_lbCopy_linkActivated(const QString&)
{
    // Without an ID the text is "-", so nothing is copied.
    if (fModel.hasInternetId())
        QGuiApplication::clipboard()->setText(fModel.internetIdText());
}

void TfmInternetId::closeEvent(QCloseEvent* aEvent)
{
    qDebug() << "closeEvent";
    QDialog::closeEvent(aEvent);
}
