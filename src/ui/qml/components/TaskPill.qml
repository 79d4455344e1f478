import QtQuick
import Veltrio

// A small rounded status pill. Tones: "green", "amber", "accent", "red", "grey".
Rectangle {
    id: pill
    property string text
    property string tone: "grey"
    readonly property color toneColor: tone === "green" ? Theme.success
                                     : tone === "amber" ? Theme.warning
                                     : tone === "accent" ? Theme.primary
                                     : tone === "red" ? Theme.error
                                     : Theme.secondaryText
    implicitWidth: label.implicitWidth + 16
    implicitHeight: 20
    radius: height / 2
    color: Qt.rgba(toneColor.r, toneColor.g, toneColor.b, 0.12)

    Text {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, pill.width - 12)
        elide: Text.ElideRight
        text: pill.text
        color: pill.toneColor
        font.pixelSize: 11
        font.weight: Font.DemiBold
    }
}
