import QtQuick
import Veltrio
import Veltrio.Core

// A rounded label in a given colour over a faint tint of it.
Rectangle {
    id: pill
    property string text
    property color tone: Theme.primary
    property real maximumWidth: 10000
    implicitHeight: 22
    implicitWidth: Math.min(label.implicitWidth + 18, maximumWidth)
    radius: height / 2
    color: Qt.rgba(tone.r, tone.g, tone.b, 0.12)
    Text {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, pill.width - 14)
        text: pill.text
        elide: Text.ElideRight
        color: pill.tone
        font.pixelSize: Theme.smallSize
        font.weight: Font.Medium
    }
}
