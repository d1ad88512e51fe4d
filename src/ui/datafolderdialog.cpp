// The first-start data folder dialog: the default folder unless one was browsed to.
#include "ui/datafolderdialog.h"
#include "ui/guard.h"

#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace kv::ui {

// The window hints ask for a title bar without the usual close button, which goes with the empty
// reject() in the class: the dialog is meant to be left through OK.
TFmChooseDataPath::TFmChooseDataPath(std::string defaultFolder, Browse browse, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      default_(std::move(defaultFolder)),
      browse_(std::move(browse)) {
    setObjectName("FmChooseDataPath");
    setWindowTitle("Select Data Location");
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    resize(385, 303);

    Label1 = new QLabel("Please choose the data path where you want the fax server to store its data files.");
    Label1->setWordWrap(true);
    QFont bold = Label1->font();
    bold.setBold(true);
    Label1->setFont(bold);
    auto* group = new QGroupBox;
    rbDefault = new QRadioButton("&Use the fax server's default location of " + QString::fromStdString(default_));
    rbChoose = new QRadioButton("&Do not use the default location, I will choose my own data folder");
    Label2 = new QLabel("Folder:");
    RzEdit1 = new QLineEdit;
    RzEdit1->setReadOnly(true);
    RzButton1 = new QPushButton("Browse...");
    btnOk = new QPushButton("OK");
    btnOk->setDefault(true);

    // Adding both radio buttons to this layout makes the group box their parent, and Qt keeps
    // radio buttons with the same parent mutually exclusive.
    auto* g = new QVBoxLayout(group);
    g->addWidget(rbDefault);
    g->addWidget(rbChoose);
    auto* row = new QHBoxLayout;
    row->addWidget(Label2);
    row->addWidget(RzEdit1, 1);
    g->addLayout(row);
    auto* browseRow = new QHBoxLayout;
    browseRow->addStretch();
    browseRow->addWidget(RzButton1);
    g->addLayout(browseRow);
    auto* v = new QVBoxLayout(this);
    v->addWidget(Label1);
    v->addWidget(group, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOk);
    v->addLayout(buttons);

    connect(rbDefault, &QRadioButton::clicked, this, guard("rbDefaultClick", this, &TFmChooseDataPath::rbDefaultClick));
    connect(rbChoose, &QRadioButton::clicked, this, guard("rbChooseClick", this, &TFmChooseDataPath::rbChooseClick));
    connect(RzButton1, &QPushButton::clicked, this, guard("RzButton1Click", this, &TFmChooseDataPath::RzButton1Click));
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);

    // setChecked() does not emit clicked, so the handler is called by hand to set the matching
    // state. It must come after all the widgets exist, and it gives ChosenDataPath its first
    // value.
    rbDefault->setChecked(true);
    rbDefaultClick();
}

// ChosenDataPath is left as it was; OK stays disabled until RzButton1Click stores a folder, so the
// old value cannot be accepted under this choice.
void TFmChooseDataPath::rbChooseClick() {
    RzButton1->setEnabled(true);
    RzEdit1->setEnabled(true);
    Label2->setEnabled(true);
    btnOk->setEnabled(false);  // until a folder has been browsed
}

// Going back to the default drops a browsed folder. With "/srv/fax" browsed, ChosenDataPath holds
// that path until this runs, then default_ again, although the disabled edit field still shows
// "/srv/fax".
void TFmChooseDataPath::rbDefaultClick() {
    RzButton1->setEnabled(false);
    RzEdit1->setEnabled(false);
    Label2->setEnabled(false);
    ChosenDataPath = default_;
    btnOk->setEnabled(true);
}

void TFmChooseDataPath::RzButton1Click() {
    std::optional<std::string> folder;
    if (browse_) {
        folder = browse_();
    } else {
        const QString dir = QFileDialog::getExistingDirectory(this, "Choose Path");
        if (!dir.isEmpty()) folder = dir.toStdString();
    }
    // A cancelled browse and an empty answer are treated alike: the field is cleared and OK is
    // disabled, even if an earlier browse had succeeded. ChosenDataPath keeps its former value,
    // but OK cannot return it until another folder is browsed or the default is selected.
    if (folder && !folder->empty()) {
        ChosenDataPath = *folder;
        RzEdit1->setText(QString::fromStdString(*folder));
        btnOk->setEnabled(true);
    } else {
        btnOk->setEnabled(false);
        RzEdit1->clear();
    }
}

std::string AskDataFolder(const std::string& defaultFolder, TFmChooseDataPath::Browse browse) {
    TFmChooseDataPath dialog(defaultFolder, std::move(browse));
    // The result code is ignored because the path is held in the dialog itself, set from
    // construction on and still readable after exec() returns.
    dialog.exec();
    return dialog.ChosenDataPath;
}

}  // namespace kv::ui
