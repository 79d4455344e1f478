import QtQuick
import Veltrio
import Veltrio.Core

// A pill-shaped button of the home, guide, settings and sign-in screens. Styles: "filled",
// "tonal", "outlined", "text", "destructiveText" and "destructive". With `busy` a spinner takes the
// place of its icon (or of its text when `busyHidesText`).
Item {
    id: button
    property string text
    property string icon
    property string style: "filled"
    property bool busy: false
    property bool busyHidesText: false
    property color tint: style === "destructive" || style === "destructiveText" ? Theme.error : Theme.primary
    signal clicked()

    property real maximumWidth: 10000
    readonly property bool showsGlyph: icon !== "" || (busy && !busyHidesText)
    readonly property real sidePadding: style === "text" || style === "destructiveText" ? 8 : 16
    implicitHeight: 34
    implicitWidth: Math.min((showsGlyph ? 22 : 0) + label.implicitWidth + 2 * sidePadding,
                            maximumWidth)
    activeFocusOnTab: enabled
    opacity: enabled ? 1 : 0.45
    Accessible.role: Accessible.Button
    Accessible.name: text

    readonly property color labelColor: style === "filled" || style === "destructive" ? "white" : tint

    Rectangle {
        id: background
        anchors.fill: parent
        radius: height / 2
        color: button.style === "filled" || button.style === "destructive" ? button.tint
             : button.style === "tonal" ? Qt.rgba(button.tint.r, button.tint.g, button.tint.b, 0.11)
             : "transparent"
        border.width: button.style === "outlined" ? 1 : 0
        border.color: button.enabled ? Qt.rgba(button.tint.r, button.tint.g, button.tint.b, 0.45) : Theme.hairline
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: button.labelColor
            opacity: mouse.pressed ? 0.14 : mouse.containsMouse || button.activeFocus ? 0.07 : 0
        }
    }

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        Item {
            width: 16; height: 16
            anchors.verticalCenter: parent.verticalCenter
            visible: button.showsGlyph
            HomeIcon {
                anchors.fill: parent
                name: button.icon
                color: button.labelColor
                visible: !button.busy
            }
            Spinner {
                anchors.fill: parent
                color: button.labelColor
                visible: button.busy
            }
        }
        Text {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, button.width - 2 * button.sidePadding - (button.showsGlyph ? 22 : 0))
            text: button.text
            visible: !(button.busy && button.busyHidesText)
            elide: Text.ElideRight
            color: button.labelColor
            font.pixelSize: Theme.buttonFontSize
            font.weight: Font.Medium
        }
        Spinner {
            width: 16; height: 16
            anchors.verticalCenter: parent.verticalCenter
            color: button.labelColor
            visible: button.busy && button.busyHidesText
        }
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        enabled: button.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
    Keys.onSpacePressed: if (enabled) clicked()
    Keys.onReturnPressed: if (enabled) clicked()
}
