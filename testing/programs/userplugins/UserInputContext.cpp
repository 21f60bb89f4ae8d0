// An input method plug-in of the user's, named "userim".
#include <QObject>

class UserInputContext : public QObject {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPlatformInputContextFactoryInterface.5.1" FILE
                        "userim.json")
};

#include "UserInputContext.moc"
