import QtQuick
import QtQuick.Controls
import Veltrio

// A text button, optionally with a leading icon. Kinds: "filled", "outlined", "tonal", "text".
AbstractButton {
    id: button
    property string kind: "filled"
    property string iconName
    property color accent: Theme.primary
    property bool compact: false
    readonly property real iconRoom: iconName.length > 0 ? 20 : 0
    readonly property real sidePadding: compact ? 10 : 14
    implicitWidth: Math.max(compact ? 48 : 64, label.implicitWidth + iconRoom + 2 * sidePadding)
    implicitHeight: compact ? 28 : 32
    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    padding: 0
    opacity: enabled ? 1 : 0.4

    readonly property color foreground: kind === "filled" ? "white" : accent

    background: Rectangle {
        radius: 8
        color: button.kind === "filled" ? (button.pressed ? Qt.darker(button.accent, 1.2) : button.hovered && button.enabled ? Qt.darker(button.accent, 1.08) : button.accent)
             : button.kind === "tonal" ? Qt.rgba(button.accent.r, button.accent.g, button.accent.b, button.hovered && button.enabled ? 0.18 : 0.11)
             : button.hovered && button.enabled ? Qt.rgba(button.accent.r, button.accent.g, button.accent.b, 0.07) : "transparent"
        border.width: button.kind === "outlined" ? 1 : 0
        border.color: Qt.rgba(button.accent.r, button.accent.g, button.accent.b, 0.55)
    }
    contentItem: Item {
        // Icon and text, centred; the text is cut with an ellipsis when the button is narrower.
        readonly property real textWidth: Math.min(label.implicitWidth, button.width - button.iconRoom - 2 * button.sidePadding)
        TaskIcon {
            x: (button.width - button.iconRoom - parent.textWidth) / 2
            anchors.verticalCenter: parent.verticalCenter
            visible: button.iconName.length > 0
            width: 14; height: 14
            name: button.iconName
            color: button.foreground
        }
        Text {
            id: label
            x: (button.width - button.iconRoom - parent.textWidth) / 2 + button.iconRoom
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, parent.textWidth)
            elide: Text.ElideRight
            text: button.text
            color: button.foreground
            font.pixelSize: Theme.buttonFontSize
            font.weight: Font.Medium
        }
    }
}
