// The question of the very first start: where the server keeps its data files. It offers
// the default folder or one the administrator browses to; it cannot be cancelled.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <functional>
#include <optional>
#include <string>

namespace kv::ui {

class TFmChooseDataPath : public QDialog {
    Q_OBJECT
public:
    // `browse` asks for a folder ("Choose Path"); nothing when cancelled. Unset: a folder dialog.
    using Browse = std::function<std::optional<std::string>()>;
    explicit TFmChooseDataPath(std::string defaultFolder, Browse browse = {}, QWidget* parent = nullptr);

    QLabel* Label1;
    QRadioButton* rbDefault;
    QRadioButton* rbChoose;
    QLabel* Label2;
    QLineEdit* RzEdit1;
    QPushButton* RzButton1;  // "Browse..."
    QPushButton* btnOk;
    std::string ChosenDataPath;

    void rbDefaultClick();
    void rbChooseClick();
    void RzButton1Click();

public slots:
    void reject() override {}  // no Cancel: only OK closes it

private:
    std::string default_;
    Browse browse_;
};

// Shows the dialog modally and gives the folder it hands back, whatever way it closed.
std::string AskDataFolder(const std::string& defaultFolder, TFmChooseDataPath::Browse browse = {});

}  // namespace kv::ui
