import QtQuick
import Veltrio
import Veltrio.Core

// The setup progress card: the heading with the done count, the horizontal track of the four
// markers with their titles, and the four step rows with their connectors.
HomeCard {
    id: card
    objectName: "setupProgressCard"
    property var steps: null
    property int doneSteps: 0
    property int totalSteps: 4
    property bool animate: false
    spacing: 14

    function toneOf(state) {
        return state === "done" ? Theme.success : state === "current" ? Theme.primary : Theme.faintText
    }
    function pillText(state) {
        return state === "done" ? Strings.stepDone : state === "current" ? Strings.stepInProgress : Strings.stepWaiting
    }

    Row {
        width: parent.width
        spacing: 10
        Text {
            id: heading
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, parent.width - countPill.width - 10)
            text: Strings.setupProgressTitle
            elide: Text.ElideRight
            color: Theme.text
            font.pixelSize: Theme.headingSize
            font.weight: Font.DemiBold
        }
        HomeStatusPill {
            id: countPill
            objectName: "setupProgressCount"
            anchors.verticalCenter: parent.verticalCenter
            text: card.doneSteps + "/" + card.totalSteps
            tone: card.doneSteps === card.totalSteps ? Theme.success : Theme.primary
        }
    }

    // The track: markers spread over the width, each title centred under its marker.
    Item {
        id: track
        objectName: "setupTrack"
        width: parent.width
        height: 28 + 8 + 18
        readonly property real edge: 36
        readonly property real gap: (width - 2 * edge) / 3
        Repeater {
            model: card.steps
            Item {
                required property int index
                required property var model
                x: track.edge + index * track.gap - 36
                width: 72
                height: track.height
                HomeStepMarker {
                    objectName: "trackMarker" + index
                    anchors.horizontalCenter: parent.horizontalCenter
                    number: model.number
                    stepState: model.state
                    animate: card.animate
                }
                Text {
                    y: 36
                    width: 72
                    horizontalAlignment: Text.AlignHCenter
                    text: model.title
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: model.state === "waiting" ? Theme.secondaryText : Theme.text
                    font.pixelSize: Theme.smallSize - 1
                }
                HomeConnector {
                    objectName: "trackConnector" + index
                    visible: !model.last
                    x: 36 + 18
                    y: 13
                    width: track.gap - 36
                    done: model.trackConnectorDone
                    flowing: model.trackConnectorFlowing
                    animate: card.animate
                }
            }
        }
    }

    Rectangle { width: parent.width; height: 1; color: Theme.hairline }

    // The step rows, joined by vertical connectors.
    Column {
        width: parent.width
        spacing: 0
        Repeater {
            model: card.steps
            Item {
                id: stepRow
                required property int index
                required property var model
                objectName: "setupStep" + index
                width: parent.width
                height: Math.max(texts.implicitHeight, 28) + (model.last ? 0 : 14)
                HomeStepMarker {
                    id: rowMarker
                    objectName: "stepMarker" + stepRow.index
                    number: stepRow.model.number
                    stepState: stepRow.model.state
                    animate: card.animate
                }
                HomeConnector {
                    objectName: "stepConnector" + stepRow.index
                    visible: !stepRow.model.last
                    vertical: true
                    x: 13
                    y: 32
                    height: stepRow.height - 36
                    done: stepRow.model.rowConnectorDone
                    flowing: stepRow.model.rowConnectorFlowing
                    animate: card.animate
                }
                Column {
                    id: texts
                    x: 42
                    width: parent.width - 42
                    spacing: 3
                    Flow {
                        width: parent.width
                        spacing: 8
                        Text {
                            id: stepTitle
                            width: Math.min(implicitWidth, texts.width)
                            text: stepRow.model.title
                            wrapMode: Text.WordWrap
                            color: Theme.text
                            font.pixelSize: Theme.bodySize + 1
                            font.weight: Font.DemiBold
                        }
                        HomeStatusPill {
                            objectName: "stepPill" + stepRow.index
                            text: card.pillText(stepRow.model.state)
                            tone: card.toneOf(stepRow.model.state)
                        }
                    }
                    Text {
                        width: parent.width
                        text: stepRow.model.description
                        wrapMode: Text.WordWrap
                        color: Theme.secondaryText
                        font.pixelSize: Theme.smallSize + 1
                    }
                    Text {
                        objectName: "stepValue" + stepRow.index
                        width: parent.width
                        text: stepRow.model.value
                        elide: Text.ElideRight
                        color: card.toneOf(stepRow.model.state)
                        font.pixelSize: Theme.smallSize + 1
                        font.weight: Font.Medium
                    }
                }
            }
        }
    }
}
