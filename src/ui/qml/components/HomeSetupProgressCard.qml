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

    // The track: markers spread over the width, each title centred under its marker on up to two
    // lines as wide as the space between markers, kept inside the card at both ends.
    FontMetrics {
        id: titleMetrics
        font.pixelSize: Theme.smallSize - 1
    }
    Item {
        id: track
        objectName: "setupTrack"
        width: parent.width
        height: 28 + 8 + 2 * titleMetrics.height + 2
        readonly property real edge: 36
        readonly property real gap: (width - 2 * edge) / 3
        readonly property real titleWidth: Math.max(72, gap - 8)
        Repeater {
            model: card.steps
            Item {
                id: trackStep
                required property int index
                required property var model
                readonly property real centre: track.edge + index * track.gap
                x: centre - 36
                width: 72
                height: track.height
                HomeStepMarker {
                    objectName: "trackMarker" + trackStep.index
                    anchors.horizontalCenter: parent.horizontalCenter
                    number: trackStep.model.number
                    stepState: trackStep.model.state
                    animate: card.animate
                }
                Text {
                    objectName: "trackTitle" + trackStep.index
                    y: 36
                    width: Math.min(implicitWidth, track.titleWidth)
                    x: Math.max(0, Math.min(track.width - width, trackStep.centre - width / 2)) - trackStep.x
                    horizontalAlignment: Text.AlignHCenter
                    text: trackStep.model.title
                    wrapMode: Text.WordWrap
                    elide: Text.ElideRight
                    maximumLineCount: 2
                    color: trackStep.model.state === "waiting" ? Theme.secondaryText : Theme.text
                    font.pixelSize: Theme.smallSize - 1
                }
                HomeConnector {
                    objectName: "trackConnector" + trackStep.index
                    visible: !trackStep.model.last
                    x: 36 + 18
                    y: 13
                    width: track.gap - 36
                    done: trackStep.model.trackConnectorDone
                    flowing: trackStep.model.trackConnectorFlowing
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
