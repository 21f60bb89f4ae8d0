// A platform plug-in of the user's, named "userplatform".
#include <QObject>

class UserPlatform : public QObject {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE
                        "userplatform.json")
};

#include "UserPlatform.moc"
