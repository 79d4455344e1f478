import QtQuick
import QtQuick.Layouts
import Veltrio
import Veltrio.Core

// One row of the sidebar: an icon and a label, highlighted when current.
Rectangle {
    id: item
    property string icon
    property string label
    property bool current: false
    property bool enabledItem: true
    signal activated()
    readonly property real implicitLabelWidth: labelText.implicitWidth

    implicitHeight: 32
    radius: 8
    color: current ? "#E9EEF1" : (hover.hovered && enabledItem ? "#EFEFEA" : "transparent")
    opacity: enabledItem ? 1 : 0.45

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        spacing: 10
        ShellIcon {
            name: item.icon
            color: item.current ? Theme.primary : Theme.secondaryText
            Layout.preferredWidth: 16
            Layout.preferredHeight: 16
        }
        Text {
            id: labelText
            text: item.label
            color: item.current ? Theme.primary : Theme.text
            font.pixelSize: Theme.bodySize
            font.weight: item.current ? Font.DemiBold : Font.Normal
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
    }
    HoverHandler { id: hover }
    TapHandler {
        enabled: item.enabledItem
        onTapped: item.activated()
    }
}
