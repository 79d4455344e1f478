import QtQuick
import QtQuick.Layouts
import Veltrio
import Veltrio.Core

// One row of the sidebar: an icon, a label and an optional count badge, highlighted when current.
Rectangle {
    id: item
    property string icon
    property string label
    property bool current: false
    property bool enabledItem: true
    // A short count drawn at the row's end; none when empty.
    property string badge: ""
    // What assistive technology reads; the model words it with the count when there is one.
    property string accessibleName: label
    signal activated()
    readonly property real implicitLabelWidth: labelText.implicitWidth

    implicitHeight: 32
    radius: 8
    color: current ? "#E9EEF1" : (hover.hovered && enabledItem ? "#EFEFEA" : "transparent")
    opacity: enabledItem ? 1 : 0.45
    Accessible.role: Accessible.Button
    Accessible.name: accessibleName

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
        Rectangle {
            objectName: "navBadge"
            visible: item.badge.length > 0
            Layout.preferredHeight: 18
            Layout.preferredWidth: Math.max(18, badgeText.implicitWidth + 10)
            radius: 9
            color: Theme.error
            Text {
                id: badgeText
                anchors.centerIn: parent
                text: item.badge
                color: "#FFFFFF"
                font.pixelSize: 11
                font.weight: Font.DemiBold
            }
        }
    }
    HoverHandler { id: hover }
    TapHandler {
        enabled: item.enabledItem
        onTapped: item.activated()
    }
}
