// A style plug-in of the user's, named "userstyle".
#include <QObject>

class UserStyle : public QObject {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QStyleFactoryInterface" FILE "userstyle.json")
};

#include "UserStyle.moc"
