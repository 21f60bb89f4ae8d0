// A platform theme plug-in of the user's, named "usertheme".
#include <QObject>

class UserTheme : public QObject {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformThemeFactoryInterface.5.1" FILE
                        "usertheme.json")
};

#include "UserTheme.moc"
