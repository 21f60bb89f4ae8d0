// A generic plug-in of the user's (an input device's, for one), named "usergeneric".
#include <QObject>

class UserGeneric : public QObject {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QGenericPluginFactoryInterface" FILE "usergeneric.json")
};

#include "UserGeneric.moc"
