import QtQuick
import QtQuick.Controls
import Veltrio

// A square icon button with a tooltip; shows a small spinner instead of its icon while busy.
AbstractButton {
    id: button
    property string iconName
    property string tooltip
    property bool busy: false
    property color iconColor: Theme.secondaryText
    implicitWidth: 30
    implicitHeight: 30
    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    padding: 0
    opacity: enabled ? 1 : 0.38

    ToolTip.visible: hovered && tooltip.length > 0
    ToolTip.text: tooltip
    ToolTip.delay: 400

    background: Rectangle {
        radius: 8
        color: Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, button.pressed ? 0.12 : button.hovered && button.enabled ? 0.06 : 0)
        border.width: button.visualFocus ? 1 : 0
        border.color: Theme.primary
    }
    contentItem: Item {
        TaskIcon {
            anchors.centerIn: parent
            width: 16; height: 16
            visible: !button.busy
            name: button.iconName
            color: button.iconColor
        }
        Spinner {
            anchors.centerIn: parent
            width: 14; height: 14
            visible: button.busy
        }
    }
}
