// The Internet-ID window: the machine's Internet-ID, its connection state and server, and the ways to change them.
#pragma once

#include <QCloseEvent>
#include <QDialog>
#include <QString>

#include <memory>

#include "fm_internet_id_model.h"

class QMenu;

namespace Ui {
class TfmInternetId;
}

class TfmInternetId : public QDialog
{
    Q_OBJECT
public:
    // aEndpoint: the settings link to use; empty lets the markers choose, as the settings dialog does.
    explicit TfmInternetId(QWidget* aParent = nullptr, const QString& aEndpoint = QString());
    ~TfmInternetId() override;

    TInternetIdModel& model() { return fModel; }

protected:
    void closeEvent(QCloseEvent* aEvent) override;

private slots:
    void updateUi();
    void on_actTurnOn_triggered();
    void on_actTurnOff_triggered();
    void on_actGetNewId_triggered();
    void on_actSelectIdServer_triggered();
    void on_pbGetNewId_clicked();
    void on_lbCopy_linkActivated(const QString& aLink);

private:
    TInternetIdModel fModel;
    std::unique_ptr<Ui::TfmInternetId> fUi;
    QMenu* fMenu = nullptr;
};
