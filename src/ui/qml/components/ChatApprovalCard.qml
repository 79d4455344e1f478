import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veltrio

// One pending approval request: a shield, the title with its severity, the command asked about,
// up to two lines of detail, and a button per allowed decision (the model says which is filled:
// Deny on a dangerous request, Allow otherwise). The buttons rest while an answer is on its way.
Rectangle {
    id: card
    objectName: "approvalCard"
    property var request: ({})
    signal decided(string id, string decision)
    readonly property bool critical: request.critical === true
    readonly property bool answering: request.answering === true
    implicitHeight: content.implicitHeight + 20
    radius: 12
    color: critical ? "#FFF6F5" : "#FFFBF2"
    border.color: critical ? "#F4C7C2" : "#F1DDB0"

    RowLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 10

        ChatIcon {
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 1
            name: "shield"
            width: 18; height: 18
            color: card.critical ? Theme.error : Theme.warning
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.minimumWidth: 80
            spacing: 2
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                Text {
                    objectName: "approvalTitle"
                    Layout.fillWidth: true
                    Layout.maximumWidth: implicitWidth
                    text: card.request.title || ""
                    color: Theme.text
                    font.pixelSize: Theme.bodySize
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Text {
                    text: card.request.severity || ""
                    color: card.critical ? Theme.error : Theme.warning
                    font.pixelSize: 11
                    font.weight: Font.Medium
                }
                Item { Layout.fillWidth: true }
            }
            Text {
                objectName: "approvalCommand"
                Layout.fillWidth: true
                visible: text.length > 0
                text: card.request.command || ""
                color: Theme.text
                font.pixelSize: Theme.smallSize
                font.family: "monospace"
                wrapMode: Text.WrapAnywhere
                maximumLineCount: 3
                elide: Text.ElideRight
            }
            Text {
                Layout.fillWidth: true
                visible: text.length > 0
                text: card.request.description || ""
                color: Theme.secondaryText
                font.pixelSize: Theme.smallSize
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }
        Row {
            Layout.alignment: Qt.AlignVCenter
            spacing: 6
            Repeater {
                model: card.request.decisions || []
                // A button: Tab reaches it, Space or Return presses it, a screen reader reads its label.
                delegate: AbstractButton {
                    id: decision
                    required property var modelData
                    objectName: "decision-" + modelData.value
                    readonly property color fill: modelData.denies ? Theme.error : Theme.primary
                    // The face's colour (white on an outlined button).
                    readonly property color color: modelData.outlined ? (hovered ? Theme.sidebar : Theme.card)
                                                                      : (hovered ? Qt.darker(fill, 1.1) : fill)
                    implicitWidth: Math.min(implicitContentWidth + 20, 140)
                    implicitHeight: 28
                    enabled: !card.answering
                    opacity: card.answering ? 0.5 : 1
                    hoverEnabled: true
                    focusPolicy: Qt.StrongFocus
                    Accessible.role: Accessible.Button
                    Accessible.name: modelData.label
                    Keys.onReturnPressed: decision.clicked()
                    Keys.onEnterPressed: decision.clicked()
                    onClicked: card.decided(card.request.id, modelData.value)
                    background: Rectangle {
                        radius: 8
                        color: decision.color
                        border.width: decision.visualFocus ? 2 : 1
                        // The focus ring stands out from the face: the accent on white, the text colour on a fill.
                        border.color: decision.visualFocus ? (decision.modelData.outlined ? Theme.primary : Theme.text)
                                                           : (decision.modelData.outlined ? "#CFCFC8" : "transparent")
                    }
                    contentItem: Text {
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                        text: decision.modelData.label
                        color: decision.modelData.outlined ? Theme.text : Theme.onAccent
                        font.pixelSize: Theme.smallSize
                        font.weight: Font.Medium
                    }
                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                }
            }
        }
    }
}
