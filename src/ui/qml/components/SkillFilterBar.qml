import QtQuick
import QtQuick.Layouts
import Veltrio

// A segmented control: one segment per label, exactly one selected.
Rectangle {
    id: bar
    property var labels: []
    property int current: 0
    signal selected(int index)

    implicitHeight: 32
    implicitWidth: segments.implicitWidth + 8
    radius: 8
    color: Theme.sidebar
    border.color: Theme.hairline

    RowLayout {
        id: segments
        anchors.fill: parent
        anchors.margins: 3
        spacing: 2
        Repeater {
            model: bar.labels
            delegate: Rectangle {
                required property string modelData
                required property int index
                objectName: "filterSegment_" + index
                readonly property bool chosen: index === bar.current
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: label.implicitWidth + 20
                radius: 6
                color: chosen ? Theme.card : hover.containsMouse ? Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, 0.05) : "transparent"
                border.color: chosen ? Theme.hairline : "transparent"
                Text {
                    id: label
                    anchors.centerIn: parent
                    width: Math.min(implicitWidth, parent.width - 8)
                    elide: Text.ElideRight
                    text: modelData
                    color: parent.chosen ? Theme.text : Theme.secondaryText
                    font.pixelSize: Theme.smallSize
                    font.weight: parent.chosen ? Font.DemiBold : Font.Normal
                }
                MouseArea {
                    id: hover
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: bar.selected(index)
                }
            }
        }
    }
}
