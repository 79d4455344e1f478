import QtQuick
import QtQuick.Layouts
import Veltrio

// One pending approval: a shield, the title with its severity, the command asked about, the
// detail, and one button per allowed decision in the request's order (the model says which are
// outlined: Allow on a dangerous request, Deny otherwise).
Rectangle {
    id: card
    required property string requestId
    required property string title
    required property string severity
    required property string command
    required property string description
    required property var decisions
    required property bool resolving
    signal decided(string requestId, string decision)

    objectName: "approvalCard_" + requestId
    Layout.fillWidth: true
    implicitHeight: layout.implicitHeight + 28
    radius: 10
    color: Theme.card
    border.color: severity === "critical" ? Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.35) : Theme.hairline

    GridLayout {
        id: layout
        x: 14; y: 14
        width: card.width - 28
        columns: card.width < 560 ? 2 : 3
        columnSpacing: 12
        rowSpacing: 10

        TaskIcon {
            Layout.alignment: Qt.AlignTop
            width: 20; height: 20
            name: "shield"
            color: card.severity === "critical" ? Theme.error : Theme.warning
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.minimumWidth: 60
            spacing: 4
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Text {
                    objectName: "approvalTitle"
                    Layout.fillWidth: true
                    Layout.minimumWidth: 30
                    elide: Text.ElideRight
                    text: card.title
                    color: Theme.text
                    font.pixelSize: Theme.bodySize + 1
                    font.weight: Font.DemiBold
                }
                Text {
                    objectName: "approvalSeverity"
                    visible: card.severity.length > 0
                    text: card.severity
                    color: card.severity === "critical" ? Theme.error : Theme.warning
                    font.pixelSize: Theme.smallSize
                    font.weight: Font.Medium
                }
            }
            Text {
                objectName: "approvalCommand"
                Layout.fillWidth: true
                visible: card.command.length > 0
                text: card.command
                wrapMode: Text.WrapAnywhere
                maximumLineCount: 3
                elide: Text.ElideRight
                color: Theme.text
                font.pixelSize: Theme.smallSize
                font.family: "monospace"
            }
            Text {
                Layout.fillWidth: true
                visible: card.description.length > 0
                text: card.description
                wrapMode: Text.WrapAnywhere
                maximumLineCount: 2
                elide: Text.ElideRight
                color: Theme.secondaryText
                font.pixelSize: Theme.smallSize
                font.family: "monospace"
            }
        }
        Row {
            // Below the text on a narrow page, on the right otherwise.
            Layout.columnSpan: card.width < 560 ? 2 : 1
            Layout.alignment: Qt.AlignTop | Qt.AlignRight
            spacing: 6
            Repeater {
                model: card.decisions ? card.decisions : []
                delegate: TaskButton {
                    required property var modelData
                    objectName: "decision_" + modelData.decision
                    compact: true
                    kind: modelData.secondary ? "outlined" : "filled"
                    accent: modelData.denies ? Theme.error : Theme.primary
                    text: modelData.label
                    enabled: !card.resolving
                    onClicked: card.decided(card.requestId, modelData.decision)
                }
            }
        }
    }
}
