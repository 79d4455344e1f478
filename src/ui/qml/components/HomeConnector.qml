import QtQuick
import Veltrio
import Veltrio.Core

// A connector between two setup steps, horizontal or vertical: drawn as done in the success colour,
// and with a highlight flowing along it (a 1.4-second cycle, repeating) while `flowing` and
// `animate` hold. The highlight leaves when the condition ends.
Item {
    id: connector
    property bool done: false
    property bool flowing: false
    property bool animate: false
    property bool vertical: false
    property real thickness: 2
    readonly property bool running: flow.running
    implicitWidth: vertical ? thickness : 40
    implicitHeight: vertical ? 40 : thickness
    clip: true

    Rectangle {
        anchors.fill: parent
        radius: connector.thickness / 2
        color: connector.done ? Theme.success : Theme.hairline
    }
    Rectangle {
        id: highlight
        visible: flow.running
        width: connector.vertical ? connector.width : Math.max(12, connector.width * 0.35)
        height: connector.vertical ? Math.max(12, connector.height * 0.35) : connector.height
        gradient: Gradient {
            orientation: connector.vertical ? Gradient.Vertical : Gradient.Horizontal
            GradientStop { position: 0; color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0) }
            GradientStop { position: 0.5; color: Theme.primary }
            GradientStop { position: 1; color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0) }
        }
    }
    NumberAnimation {
        id: flow
        target: highlight
        property: connector.vertical ? "y" : "x"
        from: connector.vertical ? -highlight.height : -highlight.width
        to: connector.vertical ? connector.height : connector.width
        duration: 1400
        loops: Animation.Infinite
        running: connector.flowing && connector.animate
    }
}
