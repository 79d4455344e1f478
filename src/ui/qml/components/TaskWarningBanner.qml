import QtQuick
import QtQuick.Layouts
import Veltrio

// An amber information banner.
Rectangle {
    id: banner
    property string text
    Layout.fillWidth: true
    implicitHeight: label.implicitHeight + 20
    radius: 8
    color: Qt.rgba(Theme.warning.r, Theme.warning.g, Theme.warning.b, 0.1)
    border.color: Qt.rgba(Theme.warning.r, Theme.warning.g, Theme.warning.b, 0.35)

    WarningTriangle {
        id: mark
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        width: 16; height: 14
    }
    Text {
        id: label
        objectName: "warningBannerText"
        x: 38
        anchors.verticalCenter: parent.verticalCenter
        width: banner.width - 50
        wrapMode: Text.Wrap
        text: banner.text
        color: Theme.warning
        font.pixelSize: Theme.smallSize
    }
}
