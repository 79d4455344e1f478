import QtQuick
import QtQuick.Layouts
import Veltrio
import Veltrio.Core

// One skill: a large extension icon (green when available, amber otherwise), name and source, the
// status pill, the description, what is missing, and "Use this skill".
Rectangle {
    id: card
    required property string name
    required property string description
    required property string source
    required property bool eligible
    required property string statusText
    required property string missingText
    // What to do about what is missing, a sentence per line.
    required property string setupText
    signal useClicked(string name)

    objectName: "skillCard_" + name
    implicitHeight: column.implicitHeight + 32
    radius: Theme.cardRadius
    color: Theme.card
    border.color: Theme.hairline

    ColumnLayout {
        id: column
        x: 16; y: 16
        width: card.width - 32
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Rectangle {
                Layout.alignment: Qt.AlignTop
                width: 40; height: 40
                radius: 10
                readonly property color tone: card.eligible ? Theme.success : Theme.warning
                color: Qt.rgba(tone.r, tone.g, tone.b, 0.12)
                TaskIcon {
                    objectName: "skillIcon"
                    anchors.centerIn: parent
                    width: 24; height: 24
                    name: "extension"
                    color: parent.tone
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.minimumWidth: 40
                spacing: 2
                Text {
                    objectName: "skillName"
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    text: card.name
                    color: Theme.text
                    font.pixelSize: Theme.headingSize
                    font.weight: Font.DemiBold
                }
                Text {
                    Layout.fillWidth: true
                    visible: card.source.length > 0
                    elide: Text.ElideRight
                    text: card.source
                    color: Theme.faintText
                    font.pixelSize: 11
                }
            }
            TaskPill {
                objectName: "skillStatusPill"
                Layout.alignment: Qt.AlignTop
                text: card.statusText
                tone: card.eligible ? "green" : "amber"
            }
        }
        Text {
            Layout.fillWidth: true
            visible: card.description.length > 0
            text: card.description
            wrapMode: Text.Wrap
            maximumLineCount: 4
            elide: Text.ElideRight
            color: Theme.secondaryText
            font.pixelSize: Theme.bodySize
        }
        Text {
            objectName: "skillMissing"
            Layout.fillWidth: true
            visible: card.missingText.length > 0
            text: card.missingText
            wrapMode: Text.Wrap
            color: Theme.warning
            font.pixelSize: Theme.smallSize
        }
        Text {
            objectName: "skillSetup"
            Layout.fillWidth: true
            visible: card.setupText.length > 0
            textFormat: Text.PlainText
            text: card.setupText
            wrapMode: Text.Wrap
            color: Theme.secondaryText
            font.pixelSize: Theme.smallSize
        }
        TaskButton {
            objectName: "useSkillButton"
            Layout.alignment: Qt.AlignRight
            kind: "tonal"
            compact: true
            iconName: "chat"
            text: Strings.useThisSkill
            onClicked: card.useClicked(card.name)
        }
    }
}
